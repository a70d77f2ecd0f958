# Modem driver: parsing without threads; the executor against a scripted
# peer on a real pseudo-terminal; the facade against modem-sim.
pelvad_test(command_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp LIBS pelva_modem util)
pelvad_test(cmdhandler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdhandler_test.cpp LIBS pelva_modem util LABELS threaded)
if(TARGET modem-sim)
  pelvad_test(gsm_facade_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsm_facade_test.cpp LIBS pelva_modem LABELS threaded)
  target_compile_definitions(gsm_facade_test PRIVATE MODEM_SIM="$<TARGET_FILE:modem-sim>")
  add_dependencies(gsm_facade_test modem-sim)
endif()
# SMS PDU codec: corpus, hand-made PDUs, round trip; and both ways against
# python3-gammu (Debian's, /usr/bin/python3) through pdu_tool.
pelvad_test(pdu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdu_test.cpp
  LIBS pelva_pdu nlohmann_json::nlohmann_json LABELS pdu)
add_executable(pdu_tool ${CMAKE_CURRENT_LIST_DIR}/pdu_tool.cpp)
target_link_libraries(pdu_tool PRIVATE pelva_pdu nlohmann_json::nlohmann_json)
# The tool runs through the cross build's emulator, gammu natively.
add_test(NAME pdu_gammu_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/pdu_gammu_test.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:pdu_tool>)
set_tests_properties(pdu_gammu_test PROPERTIES LABELS "pdu;crosscheck" TIMEOUT 60)
