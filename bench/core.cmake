# Daemon core: one evaluation pass over N rules against a registry of 1000
# ports; and, against naxd-sim, the time from an input event to the output's
# set arriving back at the simulator.
add_executable(pass_bench ${CMAKE_CURRENT_LIST_DIR}/pass_bench.cpp)
target_link_libraries(pass_bench PRIVATE pelva_core benchmark::benchmark)
target_include_directories(pass_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/src)

if(TARGET naxd-sim)
  add_executable(event_bench ${CMAKE_CURRENT_LIST_DIR}/event_bench.cpp)
  target_link_libraries(event_bench PRIVATE benchmark::benchmark)
  target_include_directories(event_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/src)
  target_compile_definitions(event_bench PRIVATE
    NAXD_SIM="$<TARGET_FILE:naxd-sim>" PELVAD="$<TARGET_FILE:pelvad>" PELVAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(event_bench naxd-sim pelvad)
endif()

# A large site under a flood, in one process: the client and the manager
# against a scripted server; the first refresh of 20,000 ports; memory
# around a large rule file read twice.
add_executable(site_bench ${CMAKE_CURRENT_LIST_DIR}/site_bench.cpp)
target_link_libraries(site_bench PRIVATE pelva_core benchmark::benchmark)
target_include_directories(site_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/src)
