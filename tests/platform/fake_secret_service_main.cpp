// The small Secret Service of the tests as a process of its own, for the bus to start on demand
// (D-Bus activation). Usage: fake_secret_service STATE-FILE
#include <cstdlib>

#include "platform/fake_secret_service.h"

int main(int argc, char** argv) {
  // It ends with the bus: Wait returns once the connection is closed.
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");
  if (argc != 2 || address == nullptr) return 2;
  qf::platform::testing::FakeSecretService svc(qf::platform::testing::FakeSecretService::OnBus{address, argv[1]});
  if (!svc.Start()) return 1;
  svc.Wait();
  return 0;
}
