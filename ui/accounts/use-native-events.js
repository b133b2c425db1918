// Subscribes to native events for the life of a component. Handlers are read through a
// ref, so the newest closure (and the state it sees) answers every event.
import { useEffect, useRef } from "react";
import { listen } from "../app/native.js";

export function useNativeEvents(handlers) {
  const ref = useRef(handlers);
  ref.current = handlers;
  const names = Object.keys(handlers).join("\n");
  useEffect(() => {
    let alive = true;
    const unlisteners = [];
    for (const name of names.split("\n").filter(Boolean)) {
      Promise.resolve(listen(name, ({ payload }) => ref.current[name]?.(payload)))
        .then((unlisten) => {
          if (alive) unlisteners.push(unlisten);
          else unlisten?.();
        })
        .catch((e) => console.error(`Failed to listen for ${name}:`, e));
    }
    return () => {
      alive = false;
      for (const unlisten of unlisteners) unlisten?.();
    };
  }, [names]);
}
