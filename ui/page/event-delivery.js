// Evaluated in the page IPC's private world to hand an event to the page's listeners; the
// program puts the event ({event, payload, ids}) where the marker stands.
window.__kestrinRelay && window.__kestrinRelay.event(__KESTRIN_EVENT__);
