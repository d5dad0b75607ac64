#pragma once

#include <string>
#include <string_view>

// The scripts the shell puts into pages, kept as files under ui/page/ and built into the
// program. A script with a marker (an identifier such as __KESTRIN_POST__) gets what varies
// there from fill_marker before it is used.
namespace kestrin::shell::page_scripts {

// The page API, window.__KESTRIN_SHELL__, in the page's world of every frame.
std::string_view page_api();
// The relay, in the page IPC's private world of every frame; marker __KESTRIN_POST__.
std::string_view relay();
// Assigning document.domain does nothing, in the page's world of every frame.
std::string_view domain_lock();
// Hands one event to the page's listeners; marker __KESTRIN_EVENT__.
std::string_view event_delivery();
// Takes camera and microphone off every iframe under the roots at __KESTRIN_GUARD_ROOTS__.
std::string_view media_guard();
// The media guard's roots in the page's world: the shadow trees its scripts make.
std::string_view media_guard_shadow();
// An expression: true in a frame whose origin is not the top document's or is opaque.
std::string_view foreign_frame_test();
// Refuses camera, microphone and screen requests in the frame it runs in.
std::string_view media_fence();

// The script with value where its one marker stands.
std::string fill_marker(std::string_view script, std::string_view marker, std::string_view value);

}  // namespace kestrin::shell::page_scripts
