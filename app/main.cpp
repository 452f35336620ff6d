// The station's daemon: starts the MQTT, OBD and GPIO threads and waits for them.

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "app/broker/th_mqtt.h"
#include "app/relays/th_gpio.h"
#include "app/session/th_obd2_com.h"

namespace {

pthread_t g_mqtt_com_thrd_id;
pthread_t g_obd2_com_thrd_id;
pthread_t g_gpio_cntrl_thrd_id;

bool start_thread(pthread_t* id, void* (*body)(void*), const char* failure) {
    int rc = pthread_create(id, nullptr, body, nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", failure, std::strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

int create_threads() {
    if (!start_thread(&g_mqtt_com_thrd_id, proto_intrnl_mqtt_main,
                      "MAIN_ERROR : Failed to create mqtt communication thread")) {
        return 0;
    }
    if (!start_thread(&g_obd2_com_thrd_id, obd2_com_thrd_main,
                      "MAIN_ERROR : Failed to create obd2 communication thread")) {
        return 0;
    }
    if (!start_thread(&g_gpio_cntrl_thrd_id, gpio_state_machine,
                      "MAIN_ERROR : Failed to create gpio controlling thread")) {
        return 0;
    }
    return 1;
}

int main() {
    // One line per event, also when the console is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The broker link fills in the publish seam before any thread can publish.
    mqtt_install_publish_hook();
    // The CAN side starts at once: what it publishes before the broker link is up is held
    // and sent, in order, once it is.
    mqtt_hold_early_publishes();
    if (create_threads() == 0) {
        std::printf("MAIN_ERROR : Error while creating threads --> EXITING FROM MAIN.\n");
        return 1;
    }
    pthread_join(g_obd2_com_thrd_id, nullptr);
    pthread_join(g_mqtt_com_thrd_id, nullptr);
    pthread_join(g_gpio_cntrl_thrd_id, nullptr);
    return 0;
}
