#pragma once

// Test stand-in for the broker link: it installs itself into the publish seam when the
// program starts, and records every publish in order.

#include <string>
#include <vector>

struct CapturedPublish {
    int topic_index;
    std::string text;
};

// Puts the capture (back) into the publish seam; done once at program start.
void install_publish_capture();
// All publishes since the last reset.
std::vector<CapturedPublish> captured_publishes();
void reset_captured_publishes();
// Makes the next publishes fail (return 0) while set, as with the broker down.
void set_publish_fails(bool fail);
