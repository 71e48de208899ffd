#include "demo.h"
namespace demo {
bool run_echo(const options&, const devices&, const std::vector<int16_t>&, std::shared_ptr<qv::media::qv_executor>, report& rep) { rep.add("echo", "echo", "not built yet", false); return false; }
}
