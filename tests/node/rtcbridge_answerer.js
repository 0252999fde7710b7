// Answers bridge peers from a process of its own (@roamhq/wrtc), for the
// bridge's audio benchmark. JSON lines on standard input:
//   {"id", "offer": {"type","sdp"}}   answer it
//   {"id", "candidate": {...}}        a candidate of that offerer
// and on standard output:
//   {"id", "answer": {"type","sdp"}}  with every gathered candidate inside
//   {"id", "connected": true}         once its connection is up
// End of input closes every peer.
'use strict'
const readline = require('readline')
const { RTCPeerConnection } = require('@roamhq/wrtc')

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const peers = new Map()

async function answer (id, offer) {
  const pc = new RTCPeerConnection()
  peers.set(id, pc)
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === 'connected') emit({ id, connected: true })
  }
  // Received audio is only taken; nothing is played.
  pc.ontrack = () => {}
  const gathered = new Promise((resolve) => {
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve() }
  })
  await pc.setRemoteDescription(offer)
  await pc.setLocalDescription(await pc.createAnswer())
  if (pc.iceGatheringState !== 'complete') await gathered
  emit({ id, answer: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } })
}

const lines = readline.createInterface({ input: process.stdin })
let chain = Promise.resolve()
lines.on('line', (line) => {
  const m = JSON.parse(line)
  chain = chain.then(async () => {
    if (m.offer) await answer(m.id, m.offer)
    else if (m.candidate && peers.has(m.id)) await peers.get(m.id).addIceCandidate(m.candidate)
  }).catch((e) => process.stderr.write(`${m.id}: ${e}\n`))
})
lines.on('close', () => {
  chain.then(() => {
    for (const pc of peers.values()) pc.close()
    process.exit(0)
  })
})
