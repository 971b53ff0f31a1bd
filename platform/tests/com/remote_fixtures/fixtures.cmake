# The programs of the out-of-process COM tests: a local server of the test
# class and a client process, both over the test interfaces' hand-written
# proxies and stubs. (Included by platform/CMakeLists.txt once the test
# target exists.)
set(here ${CMAKE_CURRENT_LIST_DIR})

add_library(remote_test_interfaces STATIC ${here}/test_remote.cpp)
target_link_libraries(remote_test_interfaces PUBLIC platform)
target_include_directories(remote_test_interfaces PUBLIC ${here})

add_executable(remote_test_server ${here}/server.cpp)
target_link_libraries(remote_test_server PRIVATE remote_test_interfaces fv_local_server)

add_executable(remote_test_client ${here}/client.cpp)
target_link_libraries(remote_test_client PRIVATE remote_test_interfaces)

if(TARGET platform_com_test)
  target_link_libraries(platform_com_test PRIVATE remote_test_interfaces)
  add_dependencies(platform_com_test remote_test_server remote_test_client)
endif()
