/*
 * Wraps a page's content in the administration frame. frame_texts takes the header title and side
 * menu from the customisation on each call, and render_frame fills the page_frame template with
 * them, the version and the content. render_page renders the content template first, then the
 * frame, and answers 500 with the error text if either step throws.
 */
#include "templates/page_frame.h"

#include "templates/templates.h"

namespace vesk::page_frame {

FrameTexts frame_texts(std::string title) {
    auto customize = common::config::get().customize->customize_get();
    return FrameTexts{std::move(title), customize->header_title, customize->side_menu};
}

std::string render_frame(const FrameTexts& frame, std::string_view content_html,
                         std::size_t size_hint) {
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& entry : frame.side_menu) {
        // Entries with empty text are left out of the menu.
        if (entry.text.empty()) continue;
        menu.push_back({{"href_path", entry.href_path},
                        {"text", entry.text},
                        {"description", entry.description}});
    }
    nlohmann::ordered_json data = {{"title", frame.title},
                                   {"header_title", frame.header_title},
                                   {"side_menu", std::move(menu)},
                                   {"version", kVersion},
                                   {"content", content_html}};
    // size_hint only reserves the output buffer.
    return templates::render("page_frame", data, size_hint);
}

web::Response render_page(const FrameTexts& frame, std::string_view content_template,
                          const nlohmann::ordered_json& data, std::size_t size_hint) {
    // Covers both renders, so an unknown or failing content template gives the same 500 as a
    // failing frame.
    try {
        auto content = templates::render(content_template, data);
        return web::Response::html(render_frame(frame, content, size_hint));
    } catch (const std::exception& e) {
        return web::Response::text(web::http::status::internal_server_error,
                                   std::string("Failed to render template. Error: ") + e.what());
    }
}

web::Response render_page(std::string title, std::string_view content_template,
                          const nlohmann::ordered_json& data, std::size_t size_hint) {
    return render_page(frame_texts(std::move(title)), content_template, data, size_hint);
}

}  // namespace vesk::page_frame
