# Modem driver: parsing without threads; the executor against a scripted
# peer on a real pseudo-terminal; the facade against modem-sim.
pelvad_test(command_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp LIBS pelva_modem util)
pelvad_test(cmdhandler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdhandler_test.cpp LIBS pelva_modem util LABELS threaded)
if(TARGET modem-sim)
  pelvad_test(gsm_facade_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsm_facade_test.cpp LIBS pelva_modem LABELS threaded)
  target_compile_definitions(gsm_facade_test PRIVATE MODEM_SIM="$<TARGET_FILE:modem-sim>")
  add_dependencies(gsm_facade_test modem-sim)
endif()
