# Model-file generator. It links nothing of the separator library: its tensor tables are its
# own, so the files it writes check the loaders from outside.
add_library(tq_modelgen STATIC
  ${CMAKE_CURRENT_LIST_DIR}/modelgen/model_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modelgen/model_writer.cpp)
target_include_directories(tq_modelgen PUBLIC ${PROJECT_SOURCE_DIR})
tq_warnings(tq_modelgen)

add_executable(tq-modelgen ${CMAKE_CURRENT_LIST_DIR}/modelgen/modelgen_main.cpp)
target_link_libraries(tq-modelgen PRIVATE tq_modelgen)
tq_warnings(tq-modelgen)
