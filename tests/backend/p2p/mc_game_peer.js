// Real game-protocol peers for the proxy tests (run with NODE_PATH at
// tests/node/node_modules):
//   server <kick text>        a game server (1.8.8, offline mode) on a free loopback port; prints
//                             the port. It greets each player in chat, answers every chat line
//                             with "server got: <line>" and kicks with the text on "kick me".
//   client <port>             a player that logs in, answers the greeting, asks to be kicked and
//                             prints what it saw as JSON
//   ping <port> <version>     the status a game of that version reads (no pong needed)
//   utilstatus <port>         the status answer as minecraft-server-util's status ping reads it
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
  mc.ping({ host: '127.0.0.1', port: Number(args[0]), version: args[1], noPongTimeout: 300 })
    .then(done)
    .catch((e) => { console.error(String(e)); process.exit(1) })
} else if (cmd === 'utilstatus') {
  // The exchange of minecraft-server-util's status() up to its answer: our
  // answer has no pong, after which status() itself would give up. The
  // handshake and the status request are written in one turn of the event
  // loop, as the game sends them: the answer comes straight after the
  // handshake and the connection is closed 300 ms later, so a client that
  // a loaded machine holds up between the two would send its request into
  // a reset.
  const TCPClient = require('minecraft-server-util/dist/structure/TCPClient').default
  const socket = new TCPClient();
  (async () => {
    await socket.connect({ host: '127.0.0.1', port: Number(args[0]), timeout: 10000 })
    socket.writeVarInt(0x00)
    socket.writeVarInt(47)
    socket.writeStringVarInt('127.0.0.1')
    socket.writeUInt16BE(Number(args[0]))
    socket.writeVarInt(1)
    const handshake = socket.flush()
    socket.writeVarInt(0x00)
    await Promise.all([handshake, socket.flush()])
    const length = await socket.readVarInt()
    await socket.ensureBufferedData(length)
    const id = await socket.readVarInt()
    const response = JSON.parse(await socket.readStringVarInt())
    socket.close()
    done({ id, response })
  })().catch((e) => { console.error(String(e)); process.exit(1) })
} else {
  console.error('usage: mc_game_peer.js server <kick> | client <port> | ping <port> <version> | utilstatus <port>')
  process.exit(2)
}
