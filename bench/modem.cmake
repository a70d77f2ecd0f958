# Modem driver against modem-sim: set-up, the cost of one AT command over the
# simulator's own answer, and one SMS.
if(TARGET modem-sim)
  add_executable(modem_bench ${CMAKE_CURRENT_LIST_DIR}/modem_bench.cpp)
  target_link_libraries(modem_bench PRIVATE pelva_modem benchmark::benchmark)
  target_include_directories(modem_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(modem_bench PRIVATE MODEM_SIM="$<TARGET_FILE:modem-sim>")
  add_dependencies(modem_bench modem-sim)
endif()
