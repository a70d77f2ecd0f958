# SMS PDU codec: decode and encode throughput.
add_executable(pdu_bench ${CMAKE_CURRENT_LIST_DIR}/pdu_bench.cpp)
target_link_libraries(pdu_bench PRIVATE pelva_pdu benchmark::benchmark)
