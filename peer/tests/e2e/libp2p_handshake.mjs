// A libp2p connection's set-up as any dialler completes it, from a local
// address of the caller's choosing, under an identity made for it: the
// multistream header and "/noise", the Noise XX handshake
// (Noise_XX_25519_ChaChaPoly_SHA256, the payload signed with a fresh Ed25519
// key), then "/yamux/1.0.0" agreed inside Noise. The listener then holds a
// connection with a peer it knows nothing of; the dialler closes it once the
// listener has sent a frame on it.
import {
  createCipheriv, createDecipheriv, createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, sign,
} from 'node:crypto';
import { connect } from 'node:net';

const kProtocolName = 'Noise_XX_25519_ChaChaPoly_SHA256';
const kSignaturePrefix = 'noise-libp2p-static-key:';

// A multistream message: its varint length (every text here is shorter than
// 128 bytes), the text and a line feed.
function multistream(text) {
  const body = Buffer.from(`${text}\n`);
  return Buffer.concat([Buffer.from([body.length]), body]);
}

// The bytes of a socket as they come, read a given number at a time.
class Reader {
  constructor(socket) {
    this.buffered = Buffer.alloc(0);
    this.waiting = null;
    this.ended = null;
    socket.on('data', (data) => {
      this.buffered = Buffer.concat([this.buffered, data]);
      this.wake();
    });
    socket.on('close', () => {
      this.ended = new Error('the listener closed the connection');
      this.wake();
    });
    socket.on('error', () => {});
  }

  wake() {
    const waiting = this.waiting;
    this.waiting = null;
    waiting?.();
  }

  async take(n) {
    while (this.buffered.length < n) {
      if (this.ended) throw this.ended;
      await new Promise((resolve) => { this.waiting = resolve; });
    }
    const out = this.buffered.subarray(0, n);
    this.buffered = this.buffered.subarray(n);
    return out;
  }

  async multistream() {
    const [length] = await this.take(1);
    return (await this.take(length)).toString().trimEnd();
  }

  // One Noise frame: a 2-byte big-endian length and the message.
  async frame() {
    return this.take((await this.take(2)).readUInt16BE(0));
  }
}

function frame(message) {
  const length = Buffer.alloc(2);
  length.writeUInt16BE(message.length);
  return Buffer.concat([length, message]);
}

const sha256 = (...parts) => createHash('sha256').update(Buffer.concat(parts)).digest();
const hmac = (key, ...parts) => createHmac('sha256', key).update(Buffer.concat(parts)).digest();

// Noise's HKDF: two 32-byte outputs.
function hkdf(chainingKey, ikm) {
  const temp = hmac(chainingKey, ikm);
  const first = hmac(temp, Buffer.from([1]));
  return [first, hmac(temp, first, Buffer.from([2]))];
}

function nonce(n) {
  const out = Buffer.alloc(12);
  out.writeBigUInt64LE(BigInt(n), 4);
  return out;
}

function seal(key, n, ad, plaintext) {
  const cipher = createCipheriv('chacha20-poly1305', key, nonce(n), { authTagLength: 16 });
  cipher.setAAD(ad, { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

function open(key, n, ad, sealed) {
  const decipher = createDecipheriv('chacha20-poly1305', key, nonce(n), { authTagLength: 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  decipher.setAAD(ad, { plaintextLength: sealed.length - 16 });
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

const raw = (keyObject) => Buffer.from(keyObject.export({ format: 'jwk' }).x, 'base64url');
const x25519Public = (bytes) => createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: bytes.toString('base64url') }, format: 'jwk' });
const dh = (pair, remote) => diffieHellman({ privateKey: pair.privateKey, publicKey: x25519Public(remote) });

// A protobuf field of bytes (field number < 16, length < 128).
const bytesField = (field, value) => Buffer.concat([Buffer.from([(field << 3) | 2, value.length]), value]);

// The initiator's side of the handshake's symmetric state.
class Handshake {
  constructor() {
    this.hash = Buffer.from(kProtocolName);
    this.chainingKey = this.hash;
    this.key = null;
    this.n = 0;
    this.mixHash(Buffer.alloc(0));  // the empty prologue
  }

  mixHash(data) {
    this.hash = sha256(this.hash, data);
  }

  mixKey(ikm) {
    [this.chainingKey, this.key] = hkdf(this.chainingKey, ikm);
    this.n = 0;
  }

  encryptAndHash(plaintext) {
    const out = this.key ? seal(this.key, this.n++, this.hash, plaintext) : plaintext;
    this.mixHash(out);
    return out;
  }

  decryptAndHash(ciphertext) {
    const out = this.key ? open(this.key, this.n++, this.hash, ciphertext) : ciphertext;
    this.mixHash(ciphertext);
    return out;
  }
}

// Completes a set-up with the listener on 127.0.0.1:`port` from `from`, and
// closes the connection once the listener has sent a frame on it (or after a
// second). Throws when the listener refuses or breaks it off.
export async function completeHandshake(port, from) {
  const socket = connect({ host: '127.0.0.1', port, localAddress: from });
  const reader = new Reader(socket);
  try {
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
    socket.write(Buffer.concat([multistream('/multistream/1.0.0'), multistream('/noise')]));
    for (const expected of ['/multistream/1.0.0', '/noise']) {
      const got = await reader.multistream();
      if (got !== expected) throw new Error(`the listener answered ${got} to ${expected}`);
    }

    const state = new Handshake();
    const ephemeral = generateKeyPairSync('x25519');
    const e = raw(ephemeral.publicKey);
    state.mixHash(e);
    socket.write(frame(Buffer.concat([e, state.encryptAndHash(Buffer.alloc(0))])));

    const second = await reader.frame();
    const re = second.subarray(0, 32);
    state.mixHash(re);
    state.mixKey(dh(ephemeral, re));
    const rs = state.decryptAndHash(second.subarray(32, 80));
    state.mixKey(dh(ephemeral, rs));
    state.decryptAndHash(second.subarray(80));  // the listener's identity: not checked

    const staticKey = generateKeyPairSync('x25519');
    const s = raw(staticKey.publicKey);
    const identity = generateKeyPairSync('ed25519');
    const identityKey = Buffer.concat([Buffer.from([0x08, 0x01]), bytesField(2, raw(identity.publicKey))]);
    const signature = sign(null, Buffer.concat([Buffer.from(kSignaturePrefix), s]), identity.privateKey);
    const sealedStatic = state.encryptAndHash(s);
    state.mixKey(dh(staticKey, re));
    const payload = state.encryptAndHash(Buffer.concat([bytesField(1, identityKey), bytesField(2, signature)]));
    socket.write(frame(Buffer.concat([sealedStatic, payload])));

    const [sending, receiving] = hkdf(state.chainingKey, Buffer.alloc(0));
    let sent = 0;
    let received = 0;
    socket.write(frame(seal(sending, sent++, Buffer.alloc(0),
      Buffer.concat([multistream('/multistream/1.0.0'), multistream('/yamux/1.0.0')]))));
    let agreed = Buffer.alloc(0);
    while (!agreed.includes('/yamux/1.0.0\n')) {
      agreed = Buffer.concat([agreed, open(receiving, received++, Buffer.alloc(0), await reader.frame())]);
    }
    // The listener's session has started once a frame of its own comes (its
    // streams open at once); a second at most.
    if (agreed.length <= multistream('/multistream/1.0.0').length + multistream('/yamux/1.0.0').length) {
      await Promise.race([reader.frame().catch(() => {}), new Promise((resolve) => setTimeout(resolve, 1000))]);
    }
  } finally {
    socket.destroy();
  }
}
