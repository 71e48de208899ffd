#include "demo.h"
namespace demo {
bool run_video(const options&, report& rep) { rep.add("video", "overlay", "not built yet", false); return false; }
}
