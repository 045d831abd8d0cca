// What check would be in Swift with Foundation: the record encoded with
// sorted keys, handed to a serial queue that writes it to standard error,
// and a synchronous drain before the exit.
import Dispatch
import Foundation

let queue = DispatchQueue(label: "velk-audio.output")
let record: [String: Any] = ["systemAudio": "supported", "microphone": "granted"]
queue.async {
  if var data = try? JSONSerialization.data(withJSONObject: record, options: [.sortedKeys]) {
    data.append(0x0A)
    FileHandle.standardError.write(data)
  }
}
queue.sync {}
exit(0)
