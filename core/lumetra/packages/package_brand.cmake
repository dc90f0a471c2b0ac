# The brand picture of download package videos (core/lumetra/packages/package_brand.png, drawn by
# scripts/make_package_brand.py), embedded into corvane_core as one generated source file.
# Included from core/CMakeLists.txt.
set(package_brand_png ${CMAKE_CURRENT_LIST_DIR}/package_brand.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${package_brand_png})
file(SIZE ${package_brand_png} CORVANE_PACKAGE_BRAND_SIZE)
file(READ ${package_brand_png} package_brand_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" CORVANE_PACKAGE_BRAND_BYTES "${package_brand_hex}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_brand_data.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/package_brand_data.cpp @ONLY)
target_sources(corvane_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/package_brand_data.cpp)
