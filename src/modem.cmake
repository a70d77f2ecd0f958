# Modem driver: serial line, AT commands, executor and receiver, modem
# operations, GSM facade with its event delivery.
add_library(pelva_modem STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serialDriver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CmdHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Modem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GSM.cpp)
target_include_directories(pelva_modem PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelva_modem PUBLIC pelva_shared pelva_pdu klog Threads::Threads)
