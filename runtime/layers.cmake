# The layer check of the runtime: once every library is registered with
# kab_layer (the bridge's too), the deferred call below writes a manifest of
# the layers (their folders, headers, sources and the layers they link) and
# adds steps to the build that run scripts/check_layers.py on it. An include
# of a header from a layer the library does not link fails the build, and so
# does, once the libraries are built, a call into such a layer.
# The layers a target links, with interface libraries (such as kab_bridge)
# opened up to what they gather.
function(kab_layer_links target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(items ${target} LINK_LIBRARIES)
  endif()
  set(links "")
  if(items)
    foreach(item IN LISTS items)
      if(TARGET ${item})
        get_target_property(item_type ${item} TYPE)
        if(item_type STREQUAL "INTERFACE_LIBRARY")
          kab_layer_links(${item} inner)
          list(APPEND links ${item} ${inner})
        else()
          list(APPEND links ${item})
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

function(kab_write_layer_manifest)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(layers GLOBAL PROPERTY KAB_LAYERS)
  set(manifest "# The runtime's layers, written by CMake for scripts/check_layers.py.\n")
  set(inputs "")
  foreach(layer IN LISTS layers)
    string(APPEND manifest "layer ${layer}\n")
    get_target_property(dir ${layer} SOURCE_DIR)
    get_target_property(sources ${layer} SOURCES)
    get_target_property(interface_sources ${layer} INTERFACE_SOURCES)
    if(interface_sources)
      list(APPEND sources ${interface_sources})
    endif()
    foreach(source IN LISTS sources)
      # What a program linking the layer compiles (dos/link_all.cc) is
      # named by a generator expression; it is no file of the layer's own.
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      list(APPEND inputs ${source})
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
      string(APPEND manifest "source ${source}\n")
    endforeach()
    foreach(key FOLDERS HEADERS USES ALLOW)
      string(TOLOWER ${key} word)
      string(REGEX REPLACE "s$" "" word ${word})
      get_target_property(values ${layer} KAB_LAYER_${key})
      if(values)
        foreach(value IN LISTS values)
          string(APPEND manifest "${word} ${value}\n")
        endforeach()
      endif()
    endforeach()
    kab_layer_links(${layer} links)
    foreach(link IN LISTS links)
      string(APPEND manifest "link ${link}\n")
    endforeach()
  endforeach()
  set(archives "")
  foreach(layer IN LISTS layers)
    string(APPEND archives "${layer} $<TARGET_FILE:${layer}>\n")
  endforeach()
  set(archives_file ${CMAKE_BINARY_DIR}/runtime_layer_archives.txt)
  file(GENERATE OUTPUT ${archives_file} CONTENT "${archives}")
  set(file ${CMAKE_BINARY_DIR}/runtime_layers.txt)
  file(WRITE ${file}.new "${manifest}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  # The check runs again when a header or source of the runtime changes.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/runtime/*.h)
  set(stamp ${CMAKE_BINARY_DIR}/runtime_layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers.py
            --root ${CMAKE_SOURCE_DIR} ${file}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${file} ${inputs} ${headers}
    COMMENT "Checking the runtime's layers"
    VERBATIM)
  # Once the libraries are built, the calls: a symbol one of them needs
  # must come from itself or a layer below it.
  set(calls_stamp ${CMAKE_BINARY_DIR}/runtime_layer_calls.checked)
  add_custom_command(OUTPUT ${calls_stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers.py
            --root ${CMAKE_SOURCE_DIR} --archives ${archives_file} --nm ${CMAKE_NM} ${file}
    COMMAND ${CMAKE_COMMAND} -E touch ${calls_stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${file} ${archives_file} ${stamp} ${layers}
    COMMENT "Checking the calls between the runtime's layers"
    VERBATIM)
  add_custom_target(kab_layer_check ALL DEPENDS ${stamp} ${calls_stamp})
endfunction()

# After the whole tree is read, so that layers registered later count too.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kab_write_layer_manifest)
