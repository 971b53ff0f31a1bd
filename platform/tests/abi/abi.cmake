# The 32/64-bit sharing test. Its peer is built in both trees; the test is
# built in the 32-bit tree and runs the 64-bit tree's peer (FV_HOST_BIN).
add_executable(fv_abi_peer ${CMAKE_CURRENT_LIST_DIR}/abi_peer.cpp)
target_link_libraries(fv_abi_peer PRIVATE platform)
if(FV_ARCH32)
  fv_add_gtest(platform_abi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/abi_sharing_test.cpp LIBS platform)
  target_compile_definitions(platform_abi_test PRIVATE FV_HOST_BIN="${FV_HOST_BIN}")
endif()
