-- The station's reference database is yesterday's, with what the station itself added since its
-- last refresh: a picture taken at the store, waiting to be sent to the pictures server (the
-- refresh carries it over).
UPDATE PRDATABASEINFO SET GENERATEDDATETIME = '@GENERATED@';
INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, REFID, HOST, FOLDER, FILENAMEONLY, TOSEND) VALUES ('LS0000000001', 'PRODUCT', 'P0000001', '127.0.0.1:@FTP_PORT@', '/local-store/pictures', 'tent-2p.jpg', 'Y');
COMMIT;
