# The factory reference templates: their renderer and measurement (shared with the test that
# checks the committed documents), and the tool that writes the documents.
if(TARGET master)
  add_library(factory_templates STATIC ${CMAKE_CURRENT_LIST_DIR}/factoryrefs/FactoryTemplates.cpp)
  target_link_libraries(factory_templates PUBLIC master)
  tq_warnings(factory_templates)

  add_executable(tq-factory-references ${CMAKE_CURRENT_LIST_DIR}/factoryrefs/factory_references_main.cpp)
  target_link_libraries(tq-factory-references PRIVATE factory_templates)
  tq_warnings(tq-factory-references)
endif()
