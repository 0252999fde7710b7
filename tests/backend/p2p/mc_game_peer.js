// Real game-protocol peers for the proxy tests (run with NODE_PATH at
// tests/node/node_modules):
//   server <kick text>        a game server (1.8.8, offline mode) on a free loopback port; prints
//                             the port. It greets each player in chat, answers every chat line
//                             with "server got: <line>" and kicks with the text on "kick me".
//   client <port>             a player that logs in, answers the greeting, asks to be kicked and
//                             prints what it saw as JSON
//   ping <port> <version>     the status a game of that version reads, with the latency its pong took
//   utilstatus <port>         the status as minecraft-server-util's status() reads it, pong included
'use strict'
const [cmd, ...args] = process.argv.slice(2)

function done (out) {
  console.log(JSON.stringify(out))
  process.exit(0)
}
// A client that hangs ends on its own. The server serves as long as the
// test that started it (which kills it at its end), however long a loaded
// machine makes that: it ends when that parent is gone.
if (cmd === 'server') {
  const parent = process.ppid
  setInterval(() => { if (process.ppid !== parent) process.exit(1) }, 1000).unref()
} else {
  setTimeout(() => { console.error('peer timed out'); process.exit(1) }, 30000).unref()
}

if (cmd === 'server') {
  const mc = require('minecraft-protocol')
  const kickText = args[0]
  const server = mc.createServer({ host: '127.0.0.1', port: 0, 'online-mode': false, version: '1.8.8' })
  server.on('login', (client) => {
    client.write('login', {
      entityId: 1, gameMode: 0, dimension: 0, difficulty: 2, maxPlayers: 20, levelType: 'default', reducedDebugInfo: false
    })
    client.write('position', { x: 0, y: 64, z: 0, yaw: 0, pitch: 0, flags: 0 })
    client.write('chat', { message: JSON.stringify({ text: 'welcome from server' }), position: 0 })
    client.on('chat', (d) => {
      if (d.message === 'kick me') {
        client.end(kickText)
      } else {
        client.write('chat', { message: JSON.stringify({ text: 'server got: ' + d.message }), position: 0 })
      }
    })
  })
  server.on('listening', () => console.log(server.socketServer.address().port))
} else if (cmd === 'client') {
  const mc = require('minecraft-protocol')
  const seen = { loggedIn: false, chats: [], kick: null, disconnect: null }
  const client = mc.createClient({ host: '127.0.0.1', port: Number(args[0]), username: 'Steve', version: '1.8.8', auth: 'offline' })
  client.on('login', () => { seen.loggedIn = true })
  client.on('chat', (p) => {
    const text = JSON.parse(p.message).text
    seen.chats.push(text)
    if (text === 'welcome from server') client.write('chat', { message: 'hello from client' })
    if (text === 'server got: hello from client') client.write('chat', { message: 'kick me' })
  })
  client.on('kick_disconnect', (p) => { seen.kick = JSON.parse(p.reason) })
  client.on('disconnect', (p) => { seen.disconnect = JSON.parse(p.reason) })
  client.on('error', (e) => { seen.error = String(e) })
  client.on('end', () => done(seen))
} else if (cmd === 'ping') {
  const mc = require('minecraft-protocol')
  // Without a pong the ping still resolves, after its own time-out and
  // without a latency: the latency tells the two apart.
  mc.ping({ host: '127.0.0.1', port: Number(args[0]), version: args[1] })
    .then(done)
    .catch((e) => { console.error(String(e)); process.exit(1) })
} else if (cmd === 'utilstatus') {
  const util = require('minecraft-server-util')
  util.status('127.0.0.1', Number(args[0]), { timeout: 10000, enableSRV: false })
    .then((r) => done({ version: r.version, motd: r.motd.clean, latency: typeof r.roundTripLatency }))
    .catch((e) => { console.error(String(e)); process.exit(1) })
} else {
  console.error('usage: mc_game_peer.js server <kick> | client <port> | ping <port> <version> | utilstatus <port>')
  process.exit(2)
}
