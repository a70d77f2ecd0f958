# Daemon core: configuration, rules, registry, evaluation, events, queue,
# board services.  Everything that builds a manager or a queue starts the
# queue's delivery thread, hence "threaded".
set(core_dir ${CMAKE_CURRENT_LIST_DIR})
pelvad_test(properties_test SOURCES ${core_dir}/properties_test.cpp LIBS pelva_core)
pelvad_test(rules_test SOURCES ${core_dir}/rules_test.cpp LIBS pelva_core)
pelvad_test(board_test SOURCES ${core_dir}/board_test.cpp LIBS pelva_core)
pelvad_test(gsm_directory_test SOURCES ${core_dir}/gsm_directory_test.cpp LIBS pelva_core)
foreach(t registry_test evaluation_test events_test manager_test queue_test gsm_commands_test gsm_handler_test)
  pelvad_test(${t} SOURCES ${core_dir}/${t}.cpp LIBS pelva_core LABELS threaded)
endforeach()
pelvad_test(service_test SOURCES ${core_dir}/service_test.cpp LIBS pelva_core LABELS threaded)
