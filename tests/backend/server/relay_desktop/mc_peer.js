// A game server and game clients we did not write, for the relay's end to end test:
//   node mc_peer.js serve                  a 1.20.1 server on a free loopback port that kicks every
//                                          player once logged in; prints the port
//   node mc_peer.js login <host> <port>    a player that logs in; prints the kick text
//   node mc_peer.js status <host> <port>   the status a status client reads, printed as JSON
'use strict'
const [cmd, host, port] = process.argv.slice(2)
const fail = (e) => { console.error(String(e && e.stack || e)); process.exit(1) }

if (cmd === 'serve') {
  const mc = require('minecraft-protocol')
  const server = mc.createServer({
    host: '127.0.0.1', port: 0, 'online-mode': false, version: '1.20.1',
    motd: 'Kestrova relay world', maxPlayers: 8
  })
  server.on('listening', () => console.log(server.socketServer.address().port))
  server.on('login', (client) => client.end('Relayed kick: welcome, ' + client.username))
  server.on('error', fail)
} else if (cmd === 'login') {
  const mc = require('minecraft-protocol')
  const client = mc.createClient({ host, port: Number(port), username: 'Alex', version: '1.20.1', auth: 'offline' })
  setTimeout(() => fail('no kick within 30 s'), 30000).unref()
  const kicked = (p) => { console.log(typeof p.reason === 'string' ? p.reason : JSON.stringify(p.reason)); process.exit(0) }
  client.on('kick_disconnect', kicked)
  client.on('disconnect', kicked)
  client.on('error', fail)
} else if (cmd === 'status') {
  const util = require('minecraft-server-util')
  util.status(host, Number(port), { timeout: 20000, enableSRV: false })
    .then((r) => { console.log(JSON.stringify({ version: r.version.name, motd: r.motd.clean })); process.exit(0) })
    .catch(fail)
} else {
  fail('unknown command ' + cmd)
}
