# The parts of the build and the lists of targets that ./run reads from a build tree.
#
# A list is written at the end of the configure to <build>/targets/<list>.txt, one target a
# line, in the order the targets were listed:
#   fuzz     the libFuzzer targets (./run fuzz, ./run test)
#   tsan     the test programs run in the thread-sanitizer build (./run test)
#   install  every target that cmake --install copies; the target rdg-installable builds them

# rdg_add_part(<folder>): adds a folder of the project; a missing one stops the configure.
macro(rdg_add_part folder)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
    message(FATAL_ERROR "The build needs ${folder}/, which has no CMakeLists.txt in ${PROJECT_SOURCE_DIR}")
  endif()
  add_subdirectory(${PROJECT_SOURCE_DIR}/${folder} ${PROJECT_BINARY_DIR}/${folder})
endmacro()

# rdg_list_targets(<list> <targets...>): appends targets to one of the lists above.
function(rdg_list_targets list)
  set_property(GLOBAL APPEND PROPERTY RDG_TARGET_LIST_${list} ${ARGN})
endfunction()

# rdg_listed_targets(<variable> <list>): sets <variable> to the targets listed so far.
function(rdg_listed_targets variable list)
  get_property(targets GLOBAL PROPERTY RDG_TARGET_LIST_${list})
  set(${variable} ${targets} PARENT_SCOPE)
endfunction()

# Writes every list into the build tree (a file is rewritten only when it changes) and makes
# rdg-installable. Called once, after every part was added.
function(rdg_write_target_lists)
  foreach(list fuzz tsan install)
    rdg_listed_targets(targets ${list})
    set(text "")
    foreach(target ${targets})
      string(APPEND text "${target}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/targets/${list}.txt CONTENT "${text}" @ONLY)
  endforeach()
  rdg_listed_targets(installed install)
  add_custom_target(rdg-installable)
  if(installed)
    add_dependencies(rdg-installable ${installed})
  endif()
endfunction()
