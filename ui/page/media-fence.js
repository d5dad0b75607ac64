// Whatever policy the engine gave the frame (a delegation the guard did not see, such as one
// from a shadow tree the parser made), its requests are refused here before they reach the
// engine. The engine offers no legacy navigator.getUserMedia to fence as well.
(() => {
  if (typeof MediaDevices !== 'function') return;
  const Refusal = DOMException;
  const PromiseOf = Promise;
  for (const name of ['getUserMedia', 'getDisplayMedia']) {
    const own = Object.getOwnPropertyDescriptor(MediaDevices.prototype, name);
    if (!own || !own.configurable) continue;
    const refuse = {[name]() {
      return PromiseOf.reject(new Refusal('Not allowed in this frame', 'NotAllowedError'));
    }}[name];
    Object.defineProperty(MediaDevices.prototype, name,
                          {value: refuse, writable: false, configurable: false,
                           enumerable: own.enumerable});
  }
})();
