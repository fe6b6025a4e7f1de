import type { Deliver, InvokeBody, RawAnswer, Transport } from './transport';

export interface PostedCall {
  command: string;
  body: InvokeBody;
  /** The JSON arguments, when the body was JSON. */
  args: unknown;
}

/** A transport that records calls and answers them through `answer` (200 null by default). */
export class FakeTransport implements Transport {
  calls: PostedCall[] = [];
  deliver: Deliver = () => {
    throw new Error('not started');
  };
  answer: (command: string, args: unknown) => RawAnswer | Promise<RawAnswer> = () => ({ status: 200, text: 'null' });

  post(command: string, body: InvokeBody): Promise<RawAnswer> {
    const args = body.contentType === 'application/json' ? JSON.parse(body.data) : undefined;
    this.calls.push({ command, body, args });
    return Promise.resolve(this.answer(command, args));
  }

  start(deliver: Deliver): void {
    this.deliver = deliver;
  }
}
