#pragma once

// Test stand-in for the broker link: every publish is recorded in order.

#include <string>
#include <vector>

struct CapturedPublish {
    int topic_index;
    std::string text;
};

// All publishes since the last reset.
std::vector<CapturedPublish> captured_publishes();
void reset_captured_publishes();
// Makes the next publishes fail (return 0) while set, as with the broker down.
void set_publish_fails(bool fail);
