// raved3 devices: the sound devices the control can play on, by number.
#include "program.hpp"
#include "terminal.hpp"

namespace raved3::app {

int devices(const Arguments&) {
  ProgramHost host;
  RAVED3 control(host);
  const std::int32_t count = control.GetNumberofWaveOutDevices();
  std::string text = count == 1 ? "1 output device\n" : std::to_string(count) + " output devices\n";
  for (std::int32_t device = 0; device < count; ++device)
    text += "  " + std::to_string(device) + "  " + control.GetWaveOutDevicesName(device) + "\n";
  text += "raved3 play --device N plays on device N; without it, on the default device.\n";
  write_text(1, text);
  return 0;
}

}  // namespace raved3::app
