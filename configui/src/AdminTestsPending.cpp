// Until the platform's token calls exist nobody counts as an administrator.
#include "CRZScannerQTModuleBase.h"

BOOL CRZScannerQTModuleBase::IsUserElevatedAdmin() { return FALSE; }
BOOL CRZScannerQTModuleBase::IsUserInAdminGroup() { return FALSE; }
