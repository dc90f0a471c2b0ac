# Built-in brand icons (core/ws/brand_icons/<brand>.png, drawn by scripts/make_brand_icons.py) and
# the built-in icon manifest derived from them and from the brands' web domains of this build
# (CORVANE_WEB_DOMAIN_*). Both are embedded into corvane_core as one generated source file.
# Included from core/CMakeLists.txt after the web domains are set.

# Brands in manifest order; each gets its web domain plus these sub-domain labels.
set(icon_brands quillory tavrin ombrak quessel)
set(icon_labels_quillory app www hub pack ship ops desk portal)
set(icon_labels_tavrin app)
set(icon_labels_ombrak app)
set(icon_labels_quessel "")

set(crlf "\\r\\n")
set(manifest "\"{${crlf}\"\n")
string(APPEND manifest "    \"  \\\"version\\\": 1,${crlf}\"\n")
string(APPEND manifest "    \"  \\\"pack\\\": \\\"hub-brand-icons\\\",${crlf}\"\n")
string(APPEND manifest "    \"  \\\"updated\\\": \\\"2026-11-21\\\",${crlf}\"\n")
string(APPEND manifest "    \"  \\\"icons\\\": {${crlf}\"\n")
set(entries "")
set(CORVANE_BRAND_ICON_FILES "")
foreach(brand IN LISTS icon_brands)
  string(TOUPPER ${brand} BRAND)
  set(png ${CMAKE_CURRENT_LIST_DIR}/${brand}.png)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${png})
  file(SIZE ${png} size)
  file(SHA256 ${png} digest)
  if(size LESS 64)
    message(FATAL_ERROR "${png} has ${size} bytes; an icon needs at least 64")
  endif()
  set(domain "${CORVANE_WEB_DOMAIN_${BRAND}}")
  if(NOT domain MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "CORVANE_WEB_DOMAIN_${BRAND} '${domain}' is not a host name")
  endif()
  set(hosts ${domain})
  foreach(label IN LISTS icon_labels_${brand})
    list(APPEND hosts ${label}.${domain})
  endforeach()
  foreach(host IN LISTS hosts)
    list(APPEND entries
      "    \"    \\\"${host}\\\": {${crlf}\"\n    \"      \\\"brand\\\": \\\"${brand}\\\",${crlf}\"\n    \"      \\\"file\\\": \\\"${brand}.png\\\",${crlf}\"\n    \"      \\\"sha256\\\": \\\"${digest}\\\",${crlf}\"\n    \"      \\\"bytes\\\": ${size}${crlf}\"\n    \"    }")
  endforeach()
  # The icon bytes as one string literal of \x escapes.
  file(READ ${png} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND CORVANE_BRAND_ICON_FILES
    "    {\"${brand}.png\", std::string_view(\n        \"${escaped}\", ${size})},\n")
endforeach()
list(JOIN entries ",${crlf}\"\n" joined)
string(APPEND manifest "${joined}${crlf}\"\n")
string(APPEND manifest "    \"  }${crlf}\"\n")
string(APPEND manifest "    \"}${crlf}\"")
set(CORVANE_BUILTIN_ICON_MANIFEST "${manifest}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brand_icons_data.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/brand_icons_data.cpp @ONLY)
target_sources(corvane_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/brand_icons_data.cpp)
