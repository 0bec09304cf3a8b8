// Broadcasts and other frames nobody asked for, kept until a caller takes them.

import { AbortError, ClientClosed, QuorvaneTimeout } from "./errors.js";
import { duration } from "./time.js";

/** A small queue with O(1) removal from the front. */
class Backlog<T> {
  private items: T[] = [];
  private head = 0;

  get length(): number {
    return this.items.length - this.head;
  }

  push(item: T, limit: number): void {
    this.items.push(item);
    while (this.length > limit) this.shift();
  }

  shift(): T | undefined {
    if (this.length === 0) return undefined;
    const item = this.items[this.head] as T;
    this.head++;
    if (this.head > 1024 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    return item;
  }
}

interface Taker {
  resolve(message: unknown): void;
  reject(error: Error): void;
}

/**
 * Messages in arrival order, each handed to exactly one taker: the oldest waiting taker gets a
 * new message at once, otherwise it waits in a backlog of at most `limit` messages (the oldest
 * go first), so that a client nobody reads from stays bounded.
 */
export class BroadcastInbox {
  private readonly backlog = new Backlog<unknown>();
  private readonly takers: Taker[] = [];
  private closed = false;

  constructor(private readonly limit: number) {}

  /** How many callers are waiting in take(). */
  get waiting(): number {
    return this.takers.length;
  }

  put(message: unknown): void {
    const taker = this.takers.shift();
    if (taker !== undefined) taker.resolve(message);
    else if (this.limit > 0) this.backlog.push(message, this.limit);
  }

  /** The oldest message; QuorvaneTimeout after `timeout` ms (Infinity: never), AbortError when
   * the signal aborts, ClientClosed once closed and empty. */
  take(timeout: number, signal?: AbortSignal): Promise<unknown> {
    if (signal?.aborted) {
      return Promise.reject(
        new AbortError("waiting for a broadcast was aborted", { cause: signal.reason }),
      );
    }
    if (this.backlog.length > 0) return Promise.resolve(this.backlog.shift());
    if (this.closed) return Promise.reject(new ClientClosed("the client is closed"));
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const done = (): void => {
        if (timer !== undefined) clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
        const index = this.takers.indexOf(taker);
        if (index >= 0) this.takers.splice(index, 1);
      };
      const taker: Taker = {
        resolve: (message) => {
          done();
          resolve(message);
        },
        reject: (error) => {
          done();
          reject(error);
        },
      };
      const onAbort = (): void =>
        taker.reject(
          new AbortError("waiting for a broadcast was aborted", { cause: signal?.reason }),
        );
      if (Number.isFinite(timeout)) {
        timer = setTimeout(
          () => taker.reject(new QuorvaneTimeout(`no broadcast within ${duration(timeout)}`)),
          timeout,
        );
      }
      signal?.addEventListener("abort", onAbort, { once: true });
      this.takers.push(taker);
    });
  }

  /** Every waiting taker rejects with ClientClosed; what is queued can still be taken. */
  close(): void {
    this.closed = true;
    for (const taker of this.takers.splice(0)) {
      taker.reject(new ClientClosed("the client is closed"));
    }
  }
}
