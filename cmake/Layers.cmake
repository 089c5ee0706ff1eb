# velmora_layer(<folder> SOURCES <file>... [USES <target>...] [PRIVATE <target>...])
#
# Makes a static library of one folder. Its headers are included as "<folder>/name.h", through an
# include directory that holds a link to this folder and nothing else. So a file can include only the
# layers that its own has declared in USES, and an include that points up does not compile.
function(velmora_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;USES;PRIVATE")
  list(TRANSFORM layer_SOURCES PREPEND ${folder}/)
  add_library(${folder} STATIC ${layer_SOURCES})
  target_link_libraries(${folder} PUBLIC ${layer_USES} PRIVATE ${layer_PRIVATE})

  set(include_dir ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${include_dir}/${folder} SYMBOLIC)
  target_include_directories(${folder} PUBLIC ${include_dir})
endfunction()
