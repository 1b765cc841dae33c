#include "coordinator/validation_event.h"

Json ValidationEvent::toJson() const {
    Json json = Json::object();
    json["type"] = type;
    if (step) json["step"] = *step;
    if (testId) json["test_id"] = *testId;
    if (status) json["status"] = *status;
    json["message"] = message;
    json["data"] = data.is_object() ? data : Json::object();
    return json;
}
