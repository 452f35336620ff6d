#include "app/base/protocol.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "app/base/publish.h"

int create_pkt_without_data(char* out, std::size_t out_size, int typ, int cmd, int error,
                            const char* word) {
    if (out == nullptr || out_size == 0) {
        std::printf("OBD2_ERROR: Output buffer is NULL\n");
        return 0;
    }
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        std::printf("OBD2_ERROR: Failed to create JSON object\n");
        return 0;
    }
    cJSON_AddNumberToObject(root, "TYP", typ);
    cJSON_AddNumberToObject(root, "CMD", cmd);
    cJSON_AddNumberToObject(root, "ERROR", error);
    cJSON* data = cJSON_AddObjectToObject(root, "DATA");
    if (data == nullptr) {
        std::printf("OBD2_ERROR: Failed to create DATA object\n");
        cJSON_Delete(root);
        return 0;
    }
    if (word != nullptr) {
        cJSON_AddStringToObject(data, "msg", word);
    }
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text == nullptr) {
        std::printf("OBD2_ERROR: Failed to print JSON string\n");
        return 0;
    }
    std::size_t len = std::strlen(text);
    int ok = 1;
    if (len >= out_size) {
        std::printf("OBD2_ERROR: Failed to print JSON string (%zu bytes, area of %zu)\n", len,
                    out_size);
        ok = 0;
    } else {
        std::memcpy(out, text, len + 1);
    }
    cJSON_free(text);
    return ok;
}

int publish_status(int cmd, int error, const char* word) {
    char msg[kStatusMsgSize];
    if (create_pkt_without_data(msg, sizeof(msg), kTypCommand, cmd, error, word) != 1) {
        return -1;
    }
    return publish_data(kTopicResp, msg);
}
