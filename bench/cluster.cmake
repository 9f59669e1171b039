# acesso_cluster_bench: acesso behind HAProxy with PostgreSQL (bench/cluster_bench.cpp). It runs
# deploy/haproxy-config.sh and scripts/postgres.sh from the source tree.
add_executable(acesso_cluster_bench ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cpp)
target_link_libraries(acesso_cluster_bench PRIVATE acesso_bench_driver)
target_compile_definitions(acesso_cluster_bench PRIVATE ACESSO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
