# Layering of the components: each reaches another only through a CMake
# target, whose include directories are the only ones it gets.

# The include directories `targets` give their users, through the targets
# they link in turn, as -I flags in out_var: for the programs built by
# custom commands (the fuzz targets, compiled by clang), which cannot link a
# CMake target. Read when called: call it after the targets exist.
function(bootvar_include_flags out_var)
  set(seen)
  set(dirs)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(inc ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(inc)
      list(APPEND dirs ${inc})
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(flags)
  foreach(d ${dirs})
    list(APPEND flags -I${d})
  endforeach()
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

# Sources that are compiled outside any CMake target (by custom commands)
# with the include directories of `TARGETS`: the layering check scans them
# as if they were a target of their own.
function(bootvar_layering_unit name)
  cmake_parse_arguments(LU "" "" "SOURCES;TARGETS" ${ARGN})
  bootvar_include_flags(flags ${LU_TARGETS})
  string(REPLACE "-I" "" dirs "${flags}")
  string(JOIN "," srcs ${LU_SOURCES})
  string(JOIN "," dirs ${dirs})
  set_property(GLOBAL APPEND PROPERTY BOOTVAR_LAYERING_UNITS
    "${name}|${CMAKE_CURRENT_SOURCE_DIR}|${srcs}|${dirs}")
endfunction()

# Every target of the tree below `dir`.
function(_bootvar_targets_below dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _bootvar_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# Writes build/layering.json: for every target its folder, its sources and
# the include directories it compiles with (its own and those of the targets
# it links), and the build step that checks it with cmake/check_layering.py.
function(bootvar_layering_manifest)
  _bootvar_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(entries)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "GLOBAL_TARGET")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    # What the target itself gives its users (not what it passes on).
    get_target_property(own ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT own)
      set(own "")
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      # A header-only component: its headers, with what it links.
      set(inc "$<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>")
      set(srcs "")
    else()
      set(inc "$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>")
      set(srcs "$<TARGET_PROPERTY:${t},SOURCES>")
    endif()
    list(APPEND entries
      "{\"name\": \"${t}\", \"type\": \"${type}\", \"dir\": \"${dir}\", \"sources\": \"$<JOIN:${srcs},|>\", \"include\": \"$<JOIN:${inc},|>\", \"exports\": \"$<JOIN:${own},|>\"}")
  endforeach()
  get_property(units GLOBAL PROPERTY BOOTVAR_LAYERING_UNITS)
  foreach(u ${units})
    string(REPLACE "|" ";" parts "${u}")
    list(GET parts 0 name)
    list(GET parts 1 dir)
    list(GET parts 2 srcs)
    list(GET parts 3 dirs)
    string(REPLACE "," "|" srcs "${srcs}")
    string(REPLACE "," "|" dirs "${dirs}")
    list(APPEND entries
      "{\"name\": \"${name}\", \"type\": \"CUSTOM\", \"dir\": \"${dir}\", \"sources\": \"${srcs}\", \"include\": \"${dirs}\", \"exports\": \"\"}")
  endforeach()
  string(JOIN ",\n " body ${entries})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layering.json
    CONTENT "{\"root\": \"${CMAKE_SOURCE_DIR}\", \"targets\": [\n ${body}\n]}\n")

  # The check is a build step that every target waits for: a crossing include
  # fails the build, naming the file, the include and the rule. The checker
  # lists every file it read in a depfile, so it runs again when a source or
  # a header changes (a new source reconfigures and rewrites the manifest).
  set(checker ${CMAKE_SOURCE_DIR}/cmake/check_layering.py)
  set(stamp ${CMAKE_BINARY_DIR}/layering.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${checker} --stamp ${stamp}
            --depfile ${CMAKE_BINARY_DIR}/layering.d ${CMAKE_BINARY_DIR}/layering.json
    DEPENDS ${checker} ${CMAKE_BINARY_DIR}/layering.json
    DEPFILE ${CMAKE_BINARY_DIR}/layering.d
    COMMENT "Checking that every include goes through a target"
    VERBATIM)
  add_custom_target(layering_check ALL DEPENDS ${stamp})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${t} layering_check)
    endif()
  endforeach()
endfunction()
