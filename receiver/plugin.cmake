# The receiver plug-in: VST3, LV2 and a standalone application around the `receiver` library.
tq_add_plugin(TonequillReceiver
  NAME "Tonequill Receiver"
  CODE TqRc
  LIBRARY receiver
  URI_NAME receiver
  VST3_CATEGORIES Fx EQ
  EDITOR_WANTS_KEYBOARD_FOCUS FALSE)
