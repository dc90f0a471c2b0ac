# Unity groups that stay put as files come and go: a file's group follows from a hash of its path
# (relative to `base`), and `sources` get a power-of-two number of groups of at most `per_group` files
# on average, so a new file joins one group and a growing set only splits groups: files that
# compiled apart never meet later. The groups are named <prefix><n>.
function(corvane_unity_groups sources base per_group prefix)
  list(LENGTH sources count)
  set(groups 1)
  set(capacity ${per_group})
  while(capacity LESS count)
    math(EXPR groups "${groups} * 2")
    math(EXPR capacity "${groups} * ${per_group}")
  endwhile()
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${base} ${src})
    string(MD5 hash ${rel})
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${prefix}${group})
  endforeach()
endfunction()
