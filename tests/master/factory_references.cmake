# The factory references: the committed documents and their table (fast), and the check
# that the template tool still makes them (slow: renders and measures all 24, about 30 s).
tq_add_gtest(factory_reference_tests SOURCES test_FactoryReferences.cpp LIBS master tq_factory_presets)
if(TARGET factory_templates)
  tq_add_gtest(factory_reproduction_tests SOURCES test_FactoryReproduction.cpp LIBS factory_templates
    LABELS slow)
endif()
