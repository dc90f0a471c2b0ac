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

# Compiles a target's files in the unity groups placed above. Files of a group share one translation
# unit, so each file's logger `kLog` gets a name of its own through the groups' prelude.
function(corvane_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_UNIQUE_ID CORVANE_UNITY_FILE_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#ifndef CORVANE_UNITY_PASTE\n#define CORVANE_UNITY_PASTE2(a, b) a##b\n#define CORVANE_UNITY_PASTE(a, b) CORVANE_UNITY_PASTE2(a, b)\n#endif\n#undef kLog\n#define kLog CORVANE_UNITY_PASTE(kLog_, CORVANE_UNITY_FILE_ID)")
endfunction()
