// Installs the generated catalogue in the state processor when the program
// starts: the state library looks devices and machines up through it without
// linking the tables (which call actions of the libraries above it).
#include "machines/sm_generated.h"
#include "screens/lcd.h"
#include "state/sm_tables.h"

namespace {

struct InstallMachineTables {
  InstallMachineTables() {
    SetMachineCatalogue(devicelist, machinelist);
    InstallLCDAnnunMatch();  // the notices' LCD pass marks what the panel shows
  }
};

const InstallMachineTables kInstall;

}  // namespace
