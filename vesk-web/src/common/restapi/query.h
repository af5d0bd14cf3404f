// The query string of a REST route read into a record: unknown keys refused
// unless the record ignores them, a key given twice refused.
#pragma once

#include "common/restapi/json.h"

namespace vesk::common::restapi {

// Throws FormRejection 400 "Failed to deserialize query string: ..." when the
// query does not fit; answer it with with_form_rejections.
template <class T>
T read_query(const web::Request& req) {
    try {
        return read_page_form_record<T>(parse_urlencoded(req.query));
    } catch (const FormFault& e) {
        throw FormRejection(web::http::status::bad_request,
                            std::string("Failed to deserialize query string: ") + e.what());
    }
}

}  // namespace vesk::common::restapi
