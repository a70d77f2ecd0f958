# The whole daemon on the modem edition, against naxd-sim and modem-sim:
# SMS command to output set, input event to alarm SMS, idle CPU.
if(TARGET naxd-sim AND TARGET modem-sim)
  add_executable(gsm_bench ${CMAKE_CURRENT_LIST_DIR}/gsm_bench.cpp)
  target_link_libraries(gsm_bench PRIVATE benchmark::benchmark Threads::Threads)
  target_include_directories(gsm_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/src)
  target_compile_definitions(gsm_bench PRIVATE
    NAXD_SIM="$<TARGET_FILE:naxd-sim>" MODEM_SIM="$<TARGET_FILE:modem-sim>" PELVAD="$<TARGET_FILE:pelvad>"
    PELVAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(gsm_bench naxd-sim modem-sim pelvad)
endif()
