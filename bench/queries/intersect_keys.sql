SELECT COUNT(*) AS orders
FROM (SELECT l_orderkey FROM read_parquet('@DATA@/lineitem.parquet') WHERE l_shipmode = 'MAIL'
      INTERSECT
      SELECT o_orderkey FROM read_parquet('@DATA@/orders.parquet') WHERE o_orderpriority = '1-URGENT') AS k
