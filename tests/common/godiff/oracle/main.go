// Answers batches of inputs the way Go's standard library does, for the differential
// tests of our JSON writer and CSV reader.
//
//	oracle json|csv <input file>
//
// The input file holds frames: a 32-bit little-endian length, then that many bytes.
// Each input frame gets one answer frame on standard output, whose first byte is '+'
// for a result and '!' for an error (its text follows).
//
// json: an input is a kind byte and the value: 's' and the string's bytes, or 'i'
// (int64), 'u' (uint64), 'd' (float64 bits) and 8 little-endian bytes. The result is
// what json.Marshal writes.
//
// csv: an input is a file's bytes, read by a csv.Reader with its default settings. The
// result is the records: a count, then per record a field count and per field a length
// and its bytes, all counts and lengths as 32-bit little-endian numbers.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/csv"
	"encoding/json"
	"fmt"
	"math"
	"os"
)

func frames(data []byte) [][]byte {
	var out [][]byte
	for len(data) > 0 {
		if len(data) < 4 {
			fail("cut short frame length")
		}
		n := binary.LittleEndian.Uint32(data)
		data = data[4:]
		if uint32(len(data)) < n {
			fail("cut short frame")
		}
		out = append(out, data[:n])
		data = data[n:]
	}
	return out
}

func fail(msg string) {
	fmt.Fprintln(os.Stderr, "oracle:", msg)
	os.Exit(2)
}

func appendU32(b []byte, n int) []byte { return binary.LittleEndian.AppendUint32(b, uint32(n)) }

func answer(w *bufio.Writer, result []byte, err error) {
	frame := append([]byte{'+'}, result...)
	if err != nil {
		frame = append([]byte{'!'}, err.Error()...)
	}
	w.Write(appendU32(nil, len(frame)))
	w.Write(frame)
}

func marshal(in []byte) ([]byte, error) {
	if len(in) == 0 {
		fail("empty json input")
	}
	kind, body := in[0], in[1:]
	if kind != 's' && len(body) != 8 {
		fail("json number input is not 8 bytes")
	}
	switch kind {
	case 's':
		return json.Marshal(string(body))
	case 'i':
		return json.Marshal(int64(binary.LittleEndian.Uint64(body)))
	case 'u':
		return json.Marshal(binary.LittleEndian.Uint64(body))
	case 'd':
		return json.Marshal(math.Float64frombits(binary.LittleEndian.Uint64(body)))
	}
	fail(fmt.Sprintf("unknown json kind %q", kind))
	return nil, nil
}

func readCsv(in []byte) ([]byte, error) {
	records, err := csv.NewReader(bytes.NewReader(in)).ReadAll()
	if err != nil {
		return nil, err
	}
	out := appendU32(nil, len(records))
	for _, record := range records {
		out = appendU32(out, len(record))
		for _, field := range record {
			out = appendU32(out, len(field))
			out = append(out, field...)
		}
	}
	return out, nil
}

func main() {
	if len(os.Args) != 3 {
		fail("usage: oracle json|csv <input file>")
	}
	var answerOf func([]byte) ([]byte, error)
	switch os.Args[1] {
	case "json":
		answerOf = marshal
	case "csv":
		answerOf = readCsv
	default:
		fail("unknown mode " + os.Args[1])
	}
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		fail(err.Error())
	}
	w := bufio.NewWriter(os.Stdout)
	for _, in := range frames(data) {
		result, err := answerOf(in)
		answer(w, result, err)
	}
	if err := w.Flush(); err != nil {
		fail(err.Error())
	}
}
