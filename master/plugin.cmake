# The master plug-in: VST3, LV2 and a standalone application around the `master` library.
tq_add_plugin(TonequillMaster
  NAME "Tonequill Master"
  CODE TqMs
  LIBRARY master
  URI_NAME master
  VST3_CATEGORIES Fx Analyzer
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE)
