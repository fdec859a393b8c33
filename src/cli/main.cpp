// capsiphon: streams a Fritzbox router's live packet capture into Wireshark.
#include "cli/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  capsiphon::process::start();
  return capsiphon::run(capsiphon::process::arguments(argc, argv));
}
