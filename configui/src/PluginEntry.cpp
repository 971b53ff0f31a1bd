// The Qt plug-in entry points beyond what moc generates: qt_plugin_instance
// (one module, kept in a guarded pointer, made again after a deletion) and
// the plug-in metadata come from Q_PLUGIN_METADATA in RZScannerQTModule.
#include "RZScannerQTModule.h"

extern "C" FV2650CFG_EXPORT const char* qt_plugin_query_verification_data() {
  return "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.7.0\ndebug=false\n"
         "buildkey=Windows x64 msvc release full-config";
}
