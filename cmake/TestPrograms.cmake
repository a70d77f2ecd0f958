# How a test, a bench or the soak reaches the programs it starts.
#
# pelvad_starts(TARGET PROGRAM...) gives TARGET, for each PROGRAM (pelvad,
# naxd-sim, modem-sim, pelvad-check), the built program's path as a string
# macro named after it in capitals with '-' as '_' (PELVAD, NAXD_SIM,
# MODEM_SIM, PELVAD_CHECK), builds the program before TARGET, and defines
# PELVAD_EMULATOR: the cross build's emulator, through which the test
# starts the program (tests/support/Process.h).  A program that is not a
# target of this tree is an error here, at configure time, not a test that
# quietly goes missing.
function(pelvad_emulator_definition target)
  get_target_property(defs ${target} COMPILE_DEFINITIONS)
  if(defs AND "${defs}" MATCHES "PELVAD_EMULATOR=")
    return()
  endif()
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  target_compile_definitions(${target} PRIVATE PELVAD_EMULATOR="${emulator}")
endfunction()

function(pelvad_starts target)
  foreach(program ${ARGN})
    if(NOT TARGET ${program})
      message(FATAL_ERROR "${target} starts ${program}, which this tree does not build")
    endif()
    string(TOUPPER "${program}" macro)
    string(REPLACE "-" "_" macro "${macro}")
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
  pelvad_emulator_definition(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endfunction()
