# Turns every file of resources/templates into a byte array, looked up by id
# through FindBinResource (resources/EmbeddedResources.h).
set(_res_dir ${CMAKE_CURRENT_SOURCE_DIR}/resources)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/EmbeddedResources.cpp)
file(GLOB _templates CONFIGURE_DEPENDS ${_res_dir}/templates/*.xml)
add_custom_command(
  OUTPUT ${_gen}
  COMMAND ${CMAKE_COMMAND} -DRES_DIR=${_res_dir} -DOUT=${_gen} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateResources.cmake
  DEPENDS ${_templates} ${_res_dir}/templates/ids.cmake ${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateResources.cmake
  COMMENT "Embedding resources")
add_library(velmora_resources STATIC ${_gen})
target_include_directories(velmora_resources PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
