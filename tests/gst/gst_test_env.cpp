// SPDX-License-Identifier: MIT
#include "gst_test_env.h"

#include "gstqvmedia.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// googletest calls SetUp once before the first test and TearDown once after the last, so the tests
// of the process share one initialised GStreamer.
class gst_environment : public ::testing::Environment {
public:
    void SetUp() override {
        // The variables must be set before gst_init, which reads them when it looks for plugins
        // and for its registry file.
        setenv("GST_PLUGIN_SYSTEM_PATH_1_0", QV_GST_TEST_PLUGIN_DIR, 1);
        setenv("GST_PLUGIN_PATH_1_0", "", 1);
        // The registry cache is kept next to the test's plugin directory, so the user's own cache
        // is neither read nor rewritten.
        const std::string registry = std::string(QV_GST_TEST_PLUGIN_DIR) + "/../registry.bin";
        setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
        gst_init(nullptr, nullptr);
        // Static registration needs an initialised GStreamer, so it follows gst_init. A fatal
        // failure here makes googletest skip the tests.
        ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "qvmedia",
                                               "libqv_media elements (tests)", qv_gst_plugin_init, "0", "MIT",
                                               "libqv_media", "libqv_media", "libqv_media"));
    }
    // gst_deinit releases GStreamer's registry and caches, so that the leak checker sees only
    // what the tests and the elements lost.
    void TearDown() override { gst_deinit(); }
};

// The initialiser runs before main and so registers the environment before RUN_ALL_TESTS.
// googletest takes ownership of the object, so it is not deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new gst_environment);

}  // namespace

namespace qv_gst_test {

std::string run_pipeline(const std::string& description, bool warnings_fail, int timeout_s) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can return a pipeline and an error together, for example after a
    // recoverable parse problem. Either sign counts as a failure, and whichever objects exist are
    // released.
    if (pipeline == nullptr || error != nullptr) {
        std::string text = error != nullptr ? error->message : "no pipeline";
        if (error != nullptr) g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return "parse: " + text;
    }
    std::string result = "timeout";
    GstBus* bus = gst_element_get_bus(pipeline);
    // A failed start does not return at once, because the element's error message on the bus
    // explains the failure better. The loop below picks it up, and the generic text is used only
    // if no message arrives.
    const bool started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    for (;;) {
        // The timeout applies to each wait and not to the whole run: an ignored warning starts a
        // new wait of timeout_s seconds.
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeout_s) * GST_SECOND, types);
        if (msg == nullptr) {
            if (!started) result = "state change failed";
            break;
        }
        const GstMessageType type = GST_MESSAGE_TYPE(msg);
        bool done = true;
        if (type == GST_MESSAGE_EOS) {
            result = "";
        } else if (type == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            result = std::string("error: ") + (e != nullptr ? e->message : "");
            if (e != nullptr) g_error_free(e);
        } else if (warnings_fail) {
            GError* e = nullptr;
            gst_message_parse_warning(msg, &e, nullptr);
            result = std::string("warning: ") + (e != nullptr ? e->message : "");
            if (e != nullptr) g_error_free(e);
        } else {
            // A warning that is not to fail the run is dropped, and the loop waits for the next
            // message.
            done = false;
        }
        gst_message_unref(msg);
        if (done) break;
    }
    // Elements must be in the NULL state before their last reference goes, so this comes before
    // the unrefs, also after an error or a timeout.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return result;
}

}  // namespace qv_gst_test
