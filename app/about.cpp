// raved3 about: the control's About box, as any host shows it.
#include "program.hpp"

namespace raved3::app {

int about(const Arguments&) {
  ProgramHost host;
  RAVED3 control(host);
  control.About();  // returns when the box is closed
  return 0;
}

}  // namespace raved3::app
