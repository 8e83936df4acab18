WITH t AS (SELECT [user id] FROM "t""x") SELECT * FROM t -- insert
/* drop /* nested */ */